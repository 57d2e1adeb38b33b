# Run through the Perl interpreter as a script argument, so it needs no "#!"
# line or execute permission.  It writes its own head lines.
use strict;
use warnings;

sub html {
    my ($text) = @_;
    $text =~ s/&/&amp;/g;
    $text =~ s/</&lt;/g;
    $text =~ s/>/&gt;/g;
    return $text;
}

my $method = html($ENV{REQUEST_METHOD} // '');
my $query = html($ENV{QUERY_STRING} // '');
print "Content-Type: text/html\r\n\r\n";
print <<"PAGE";
<!DOCTYPE html>
<HTML>
<HEAD><META CHARSET="utf-8"><TITLE>Hello from Perl</TITLE></HEAD>
<BODY>
<H1>Hello from Perl $^V</H1>
<P>Request method: $method</P>
<P>Query string: $query</P>
<P><A HREF="/">Back to the welcome page</A></P>
</BODY>
</HTML>
PAGE
