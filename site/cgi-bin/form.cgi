#!/usr/bin/perl
# Echoes a submitted form: reads exactly CONTENT_LENGTH bytes of a POSTed
# application/x-www-form-urlencoded body from standard input and shows each
# field as a table row.  A GET shows the form itself.
use strict;
use warnings;

sub html {
    my ($text) = @_;
    $text =~ s/&/&amp;/g;
    $text =~ s/</&lt;/g;
    $text =~ s/>/&gt;/g;
    $text =~ s/"/&quot;/g;
    return $text;
}

sub decode {
    my ($text) = @_;
    $text =~ tr/+/ /;
    $text =~ s/%([0-9A-Fa-f]{2})/chr(hex($1))/ge;
    return $text;
}

sub readbody {
    my $length = $ENV{CONTENT_LENGTH} // 0;
    my $body = '';
    binmode STDIN;
    while (length($body) < $length) {
        my $got = read(STDIN, $body, $length - length($body), length($body));
        last unless $got;
    }
    return $body;
}

print "Content-Type: text/html\r\n\r\n";
print "<!DOCTYPE html>\n<HTML>\n<HEAD><META CHARSET=\"utf-8\"><TITLE>Form echo</TITLE></HEAD>\n<BODY>\n";
if (($ENV{REQUEST_METHOD} // '') eq 'POST') {
    my $body = readbody();
    print "<H1>The form you sent</H1>\n";
    print "<P>", length($body), " bytes arrived on standard input.</P>\n";
    print "<TABLE BORDER=\"1\" CELLPADDING=\"4\">\n<TR><TH>Field</TH><TH>Value</TH></TR>\n";
    for my $pair (split /&/, $body) {
        my ($name, $value) = split /=/, $pair, 2;
        printf "<TR><TD>%s</TD><TD>%s</TD></TR>\n", html(decode($name)), html(decode($value // ''));
    }
    print "</TABLE>\n";
} else {
    print "<H1>Send a form</H1>\n";
    print "<FORM METHOD=\"POST\" ACTION=\"/cgi-bin/form.cgi\">\n";
    print "<P><LABEL>Name <INPUT TYPE=\"text\" NAME=\"name\" VALUE=\"visitor\"></LABEL></P>\n";
    print "<P><LABEL>Message <INPUT TYPE=\"text\" NAME=\"message\"></LABEL></P>\n";
    print "<P><INPUT TYPE=\"submit\" VALUE=\"Send\"></P>\n</FORM>\n";
}
print "<P><A HREF=\"/\">Back to the welcome page</A></P>\n</BODY>\n</HTML>\n";
